// Drives the application's page in Debian's chromium, headless, as a person would: opens the address the program
// printed, opens the folder "bug", stacks it, views the result, goes to 1:1, paints a stroke from frame 1 through
// the middle, exports bug/retouched.png, stacks the folder "slow" and cancels it while it runs, and reopens the
// saved retouch. The pixels are
// checked by the test that runs this. On a failure a screenshot is left at FAILURE.
//   node app_page.mjs ADDRESS FAILURE.png [SCREENSHOT_FOLDER]
import { chromium } from "playwright-core";

const [address, failure, shots] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1400, height: 860 } });
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
page.on("response", (r) => { if (r.status() >= 400) errors.push(`${r.status()} for ${r.url()}`); });

async function jobDone(count) {
  // The job list shows the newest first; wait until count jobs are done.
  await page.waitForFunction((n) => document.querySelectorAll('#jobs li[data-state="done"]').length >= n, count,
    { timeout: 120000 });
}

try {
  await page.goto(address);
  if (new URL(page.url()).search) throw new Error("the token stayed in the address: " + page.url());
  await page.click("#folders li >> text=bug");
  await page.waitForSelector(".frame img");
  await page.waitForFunction(() => [...document.querySelectorAll(".frame img")].every((i) => i.complete && i.naturalWidth > 0));
  await page.click("text=Stack these");
  await jobDone(1);
  await page.click('#jobs li[data-state="done"] >> text=View');
  if (shots) {
    await page.waitForTimeout(500);  // the tiles
    await page.screenshot({ path: `${shots}/app_stacks.jpg` });
  }
  await page.click("#one");
  const zoom = await page.textContent("#zoom");
  if (zoom.trim() !== "100 %") throw new Error("1:1 shows " + zoom);
  await page.selectOption("#brush-source", "frame:1");
  await page.check("#brush");
  await page.fill("#radius", "30");
  await page.fill("#softness", "0");
  const box = await page.locator("#canvas").boundingBox();
  const cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  const saved = page.waitForResponse((r) => r.url().endsWith("/strokes") && r.request().method() === "PUT");
  await page.mouse.move(cx - 25, cy);
  await page.mouse.down();
  for (let k = 1; k <= 10; ++k) await page.mouse.move(cx - 25 + 5 * k, cy);
  await page.mouse.up();
  if ((await saved).status() !== 200) throw new Error("the stroke was not saved");
  await page.waitForTimeout(300);  // the retouched tiles
  if (shots) await page.screenshot({ path: `${shots}/app_retouch.jpg` });
  await page.fill("#export-name", "bug/retouched.png");
  await page.click("#export");
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Wrote"), null, { timeout: 60000 });
  // A larger stack in the folder "slow", cancelled while it runs.
  await page.click("#crumbs a >> text=top");
  await page.click("#folders li >> text=slow");
  await page.click("text=Stack these");
  await page.click('#jobs li[data-state="running"] button', { timeout: 60000 });
  await page.waitForSelector('#jobs li[data-state="cancelled"]', { timeout: 60000 });
  // The saved retouch, reopened: stacked again, its stroke there again.
  await page.fill("#reopen-path", "bug/retouched.png.retouch.json");
  await page.click("#reopen-button");
  await page.waitForFunction(() => document.querySelectorAll("#jobs li").length >= 3 &&
    !document.querySelector('#jobs li[data-state="running"], #jobs li[data-state="queued"]'), null, { timeout: 120000 });
  const strokes = await page.evaluate(async () => {
    const jobs = await (await fetch("/api/jobs")).json();
    const last = jobs[jobs.length - 1];
    if (last.state !== "done") return [];
    return (await (await fetch(`/api/jobs/${last.id}/strokes`)).json()).strokes;
  });
  if (strokes.length !== 1 || strokes[0].source !== "frame:1") throw new Error("the reopened strokes: " + JSON.stringify(strokes));
  if (errors.length) throw new Error("the page reported: " + errors.join("; "));
  await browser.close();
  console.log("page: ok");
} catch (e) {
  await page.screenshot({ path: failure }).catch(() => {});
  await browser.close();
  console.error("page: " + e.message);
  process.exit(1);
}
