// The page: folders and stacks on the left, jobs with their progress below, the viewer and the brush on the right.
const $ = (id) => document.getElementById(id);
const TILE = 256;

async function api(path, options = {}) {
  const response = await fetch(path, { credentials: "same-origin", ...options,
    headers: { "Content-Type": "application/json", ...(options.headers || {}) } });
  const body = response.headers.get("Content-Type")?.startsWith("application/json") ? await response.json() : null;
  if (!response.ok) throw new Error(body?.error || response.statusText);
  return body;
}

function say(text, bad = false) {
  $("status").textContent = text;
  $("status").className = bad ? "failed" : "";
}

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes)) {
    if (k.startsWith("on")) e.addEventListener(k.slice(2), v); else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// ---- Folders and stacks

let folder = "";
const leftOut = new Set();  // "folder/name" of frames left out by a click

async function openFolder(path) {
  const listing = await api("/api/folder?path=" + encodeURIComponent(path));
  folder = listing.path;
  const crumbs = $("crumbs");
  crumbs.replaceChildren(element("a", { onclick: () => openFolder("") }, "top"));
  let so = "";
  for (const part of folder ? folder.split("/") : []) {
    so = so ? so + "/" + part : part;
    const here = so;
    crumbs.append(" / ", element("a", { onclick: () => openFolder(here) }, part));
  }
  $("folders").replaceChildren(...listing.folders.map((name) =>
    element("li", { onclick: () => openFolder(folder ? folder + "/" + name : name) }, name)));
  const stacks = $("stacks");
  stacks.replaceChildren();
  // A thumbnail is the frame as stored: turned here by its EXIF orientation.
  const turns = { 2: "scaleX(-1)", 3: "rotate(180deg)", 4: "scaleY(-1)", 5: "rotate(90deg) scaleX(-1)",
    6: "rotate(90deg)", 7: "rotate(-90deg) scaleX(-1)", 8: "rotate(-90deg)" };
  const orientation = Object.fromEntries(listing.frames.map((f) => [f.name, f.orientation]));
  listing.stacks.forEach((names, index) => {
    const frames = element("div", { class: "frames" });
    for (const name of names) {
      const key = folder + "/" + name;
      const path = folder ? folder + "/" + name : name;
      const item = element("div", { class: "frame" + (leftOut.has(key) ? " out" : ""), title: name,
        onclick: () => { leftOut.has(key) ? leftOut.delete(key) : leftOut.add(key); item.classList.toggle("out"); } },
        element("img", { src: "/api/thumbnail?path=" + encodeURIComponent(path), loading: "lazy", alt: name }),
        element("div", {}, name));
      item.firstChild.style.transform = turns[orientation[name]] || "";
      if (orientation[name] >= 5) Object.assign(item.firstChild.style, { width: "54px", height: "72px", margin: "-9px 9px" });
      frames.append(item);
    }
    const title = listing.stacks.length > 1 ? `Stack ${index + 1} of ${listing.stacks.length} (by capture time)` : "Stack";
    stacks.append(element("div", { class: "stack" }, element("div", {}, `${title}: ${names.length} frames`), frames,
      element("button", { onclick: () => stack(names) }, "Stack these")));
  });
}

async function stack(names) {
  const frames = names.filter((n) => !leftOut.has(folder + "/" + n));
  try {
    await api("/api/jobs", { method: "POST", body: JSON.stringify({ folder, frames, mode: $("mode").value,
      smooth: Number($("smooth").value), reference: Number($("reference").value), align: $("align").checked,
      breathing: $("breathing").checked, crop: $("crop").checked, match: $("match").checked }) });
    say(`Queued ${frames.length} frames of ${folder || "the top folder"}`);
  } catch (e) { say(e.message, true); }
}

// ---- Jobs, followed by server-sent events

let jobs = [];
function showJobs() {
  $("jobs").replaceChildren(...jobs.slice().reverse().map((job) => {
    const li = element("li", { "data-job": job.id, "data-state": job.state },
      `#${job.id} ${job.folder || "top"} (${job.frames.length} frames, ${job.mode}): ${job.state}`);
    if (job.state === "running" || job.state === "queued") {
      li.append(element("progress", { max: 100, value: job.percent }),
        element("button", { onclick: () => api(`/api/jobs/${job.id}/cancel`, { method: "POST" }).catch((e) => say(e.message, true)) }, "Cancel"));
    }
    if (job.state === "done") li.append(" ", element("button", { onclick: () => view(job) }, "View"));
    if (job.message) li.append(element("div", { class: job.state === "failed" ? "failed" : "" }, job.message));
    if (job.leftOut?.length) li.append(element("div", {}, "left out: " + job.leftOut.join(", ")));
    return li;
  }));
}

// The address's #job=N opens that job's result once it is done (so a view can be bookmarked or shared on the
// machine); #folder=PATH opens a folder.
const wanted = new URLSearchParams(location.hash.slice(1));

function follow() {
  const events = new EventSource("/api/events");
  events.onmessage = (e) => {
    jobs = JSON.parse(e.data);
    showJobs();
    if (current) { const now = jobs.find((j) => j.id === current.id); if (!now) current = null; }
    const job = jobs.find((j) => String(j.id) === wanted.get("job") && j.state === "done");
    if (job && !current) view(job);
  };
  events.onerror = () => say("The server does not answer; is it still running?", true);
}

// ---- The viewer

const canvas = $("canvas");
const context = canvas.getContext("2d");
let current = null;          // the job shown
let scale = 1, ox = 0, oy = 0;  // screen pixels per image pixel; the image point at the canvas' top left
let strokes = [], undone = [], strokesVersion = 0;
let painting = null;         // the stroke being painted
const tiles = new Map();

function view(job) {
  current = job;
  history.replaceState(null, "", `#folder=${encodeURIComponent(job.folder)}&job=${job.id}`);
  strokes = []; undone = [];
  api(`/api/jobs/${job.id}/strokes`).then((s) => { strokes = s.strokes; strokesVersion++; draw(); });
  const sources = [["result", "Result"], ...job.frames.map((f, k) => [`frame:${k + 1}`, `Frame ${k + 1}: ${f}`]),
    ...jobs.filter((j) => j.state === "done" && j.id !== job.id && j.folder === job.folder)
      .map((j) => [`job:${j.id}`, `Result #${j.id} (${j.mode})`])];
  $("source").replaceChildren(...sources.map(([v, t]) => element("option", { value: v }, t)));
  $("brush-source").replaceChildren(...sources.slice(1).map(([v, t]) => element("option", { value: v }, t)));
  $("export-name").value = (job.folder ? job.folder + "/" : "") + "stacked.tif";
  fit();
}

function resize() {
  canvas.width = canvas.clientWidth * devicePixelRatio;
  canvas.height = canvas.clientHeight * devicePixelRatio;
  draw();
}

// The first frame's EXIF orientation turns the stored image for the screen: display = M (x, y), as the canvas'
// setTransform(a, b, c, d, e, f) takes it, for the stored size w x h. Views (scale, ox, oy) are in display pixels.
function turn() {
  const w = current.width, h = current.height;
  return { 1: [1, 0, 0, 1, 0, 0], 2: [-1, 0, 0, 1, w, 0], 3: [-1, 0, 0, -1, w, h], 4: [1, 0, 0, -1, 0, h],
    5: [0, 1, 1, 0, 0, 0], 6: [0, 1, -1, 0, h, 0], 7: [0, -1, -1, 0, h, w], 8: [0, -1, 1, 0, 0, w] }[current.orientation] || [1, 0, 0, 1, 0, 0];
}
const displaySize = () => (current.orientation >= 5 ? [current.height, current.width] : [current.width, current.height]);
function toStored(X, Y) {
  const [a, b, c, d, e, f] = turn(), det = a * d - b * c;
  return [(d * (X - e) - c * (Y - f)) / det, (-b * (X - e) + a * (Y - f)) / det];
}

function fit() {
  if (!current) return;
  const [dw, dh] = displaySize();
  scale = Math.min(canvas.width / dw, canvas.height / dh);
  ox = (dw - canvas.width / scale) / 2;
  oy = (dh - canvas.height / scale) / 2;
  draw();
}

function zoomAt(factor, sx, sy) {
  const ix = ox + sx / scale, iy = oy + sy / scale;
  scale = Math.min(32, Math.max(0.01, scale * factor));
  ox = ix - sx / scale; oy = iy - sy / scale;
  draw();
}

function tile(source, level, x, y) {
  const url = `/api/jobs/${current.id}/tile?source=${encodeURIComponent(source)}&level=${level}&x=${x}&y=${y}` +
    (source === "result" ? `&v=${strokesVersion}` : "");
  let image = tiles.get(url);
  if (!image) {
    image = new Image();
    image.onload = () => draw();
    image.src = url;
    tiles.set(url, image);
    if (tiles.size > 600) tiles.delete(tiles.keys().next().value);
  }
  return image;
}

function drawLayer(source, alpha) {
  const level = Math.max(0, Math.min(16, Math.floor(Math.log2(1 / scale))));
  const span = TILE << level;  // stored pixels a tile covers
  // The stored pixels the canvas shows: the box around its corners taken back through the turn.
  const corners = [[ox, oy], [ox + canvas.width / scale, oy], [ox, oy + canvas.height / scale],
    [ox + canvas.width / scale, oy + canvas.height / scale]].map(([X, Y]) => toStored(X, Y));
  const x0 = Math.min(...corners.map((p) => p[0])), x1 = Math.max(...corners.map((p) => p[0]));
  const y0 = Math.min(...corners.map((p) => p[1])), y1 = Math.max(...corners.map((p) => p[1]));
  const [a, b, c, d, e, f] = turn();
  context.setTransform(a * scale, b * scale, c * scale, d * scale, (e - ox) * scale, (f - oy) * scale);
  context.globalAlpha = alpha;
  for (let ty = Math.max(0, Math.floor(y0 / span)); ty * span < Math.min(current.height, y1); ty++)
    for (let tx = Math.max(0, Math.floor(x0 / span)); tx * span < Math.min(current.width, x1); tx++) {
      const image = tile(source, level, tx, ty);
      if (image.complete && image.naturalWidth)
        context.drawImage(image, tx * span, ty * span, image.naturalWidth << level, image.naturalHeight << level);
    }
  context.globalAlpha = 1;
  context.setTransform(1, 0, 0, 1, 0, 0);
}

function draw() {
  context.fillStyle = "#111";
  context.fillRect(0, 0, canvas.width, canvas.height);
  if (!current) return;
  context.imageSmoothingEnabled = scale < 1;
  drawLayer($("source").value || "result", 1);
  if ($("depth").checked) drawLayer("depth", 0.5);
  if (painting) {  // the stroke at once, before the server has painted it
    const [a, b, c, d, e, f] = turn();
    context.setTransform(a * scale, b * scale, c * scale, d * scale, (e - ox) * scale, (f - oy) * scale);
    context.strokeStyle = "rgba(255, 200, 0, 0.5)";
    context.lineWidth = 2 * painting.radius;
    context.lineCap = context.lineJoin = "round";
    context.beginPath();
    painting.points.forEach(([x, y], k) => (k ? context.lineTo : context.moveTo).call(context, x, y));
    context.stroke();
    context.setTransform(1, 0, 0, 1, 0, 0);
  }
  $("zoom").textContent = `${Math.round(scale * 100 / devicePixelRatio)} %`;
}

async function saveStrokes() {
  try {
    await api(`/api/jobs/${current.id}/strokes`, { method: "PUT", body: JSON.stringify({ strokes }) });
    strokesVersion++;
    draw();
  } catch (e) { say(e.message, true); }
}

function imagePoint(event) {
  const r = canvas.getBoundingClientRect();
  const sx = (event.clientX - r.left) * devicePixelRatio, sy = (event.clientY - r.top) * devicePixelRatio;
  return toStored(ox + sx / scale, oy + sy / scale);
}

let dragging = null;
canvas.addEventListener("pointerdown", (event) => {
  if (!current) return;
  canvas.setPointerCapture(event.pointerId);
  if ($("brush").checked && $("brush-source").value) {
    painting = { source: $("brush-source").value, radius: Number($("radius").value),
      softness: Number($("softness").value) / 100, points: [imagePoint(event)] };
  } else {
    dragging = [event.clientX, event.clientY];
  }
});
canvas.addEventListener("pointermove", (event) => {
  if (painting) { painting.points.push(imagePoint(event)); draw(); }
  else if (dragging) {
    ox -= (event.clientX - dragging[0]) * devicePixelRatio / scale;
    oy -= (event.clientY - dragging[1]) * devicePixelRatio / scale;
    dragging = [event.clientX, event.clientY];
    draw();
  }
});
canvas.addEventListener("pointerup", () => {
  if (painting) { strokes.push(painting); undone = []; painting = null; saveStrokes(); }
  dragging = null;
});
canvas.addEventListener("wheel", (event) => {
  event.preventDefault();
  const r = canvas.getBoundingClientRect();
  zoomAt(event.deltaY < 0 ? 1.25 : 0.8, (event.clientX - r.left) * devicePixelRatio, (event.clientY - r.top) * devicePixelRatio);
}, { passive: false });

function undo() { if (strokes.length) { undone.push(strokes.pop()); saveStrokes(); } }
function redo() { if (undone.length) { strokes.push(undone.pop()); saveStrokes(); } }

document.addEventListener("keydown", (event) => {
  if (event.target.tagName === "INPUT" || event.target.tagName === "SELECT") return;
  if (event.key === "z" && (event.ctrlKey || event.metaKey)) { event.shiftKey ? redo() : undo(); event.preventDefault(); }
  else if (event.key === "b") { $("brush").checked = !$("brush").checked; canvas.classList.toggle("brush", $("brush").checked); }
  else if (event.key === "0") fit();
  else if (event.key === "1") one();
  else if (event.key === "d") { $("depth").checked = !$("depth").checked; draw(); }
  else if (event.key === "x" || event.key === " ") {  // between the result and the brush's source
    const s = $("source");
    s.value = s.value === "result" ? ($("brush-source").value || "result") : "result";
    draw(); event.preventDefault();
  }
});

function one() {
  const cx = ox + canvas.width / 2 / scale, cy = oy + canvas.height / 2 / scale;
  scale = devicePixelRatio;
  ox = cx - canvas.width / 2 / scale; oy = cy - canvas.height / 2 / scale;
  draw();
}

$("fit").onclick = fit;
$("one").onclick = one;
$("undo").onclick = undo;
$("redo").onclick = redo;
$("source").onchange = draw;
$("depth").onchange = draw;
$("brush").onchange = () => canvas.classList.toggle("brush", $("brush").checked);
$("export").onclick = async () => {
  if (!current) return;
  try {
    const r = await api(`/api/jobs/${current.id}/export`, { method: "POST", body: JSON.stringify({ name: $("export-name").value }) });
    say(`Wrote ${r.path} (and ${r.retouch} to reopen the retouch)`);
    openFolder(folder);
  } catch (e) { say(e.message, true); }
};
$("reopen-button").onclick = async () => {
  try {
    await api("/api/reopen", { method: "POST", body: JSON.stringify({ path: $("reopen-path").value }) });
    say("Stacking again with the saved strokes; View it when it is done");
  } catch (e) { say(e.message, true); }
};
window.addEventListener("resize", resize);
resize();
follow();
openFolder(wanted.get("folder") || "").catch((e) => say(e.message, true));
