// The self-test: five checks on synthetic data, in order, stopping at the first failure. Its files in the
// temporary directory are created under fresh names only (an existing name is never reused or followed), the
// direct-read median's files are removed whatever the outcome and on cancellation, and the last check's file
// stays.
#include "pipeline/self_test.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <vector>

#include "align/crop.h"
#include "align/motion.h"
#include "align/refine.h"
#include "align/warp.h"
#include "base/parallel_rows.h"
#include "base/temporary_file.h"
#include "fusion/depth_map.h"
#include "fusion/median.h"
#include "fusion/pyramid.h"
#include "fusion/strip_median.h"
#include "fusion/weighted.h"
#include "imageio/loader.h"
#include "imageio/strip_access.h"
#include "imageio/tiff_writer.h"
#include "pipeline/frame_rows.h"
#include "pipeline/output_lines.h"
#include "pipeline/self_test_data.h"

namespace tv {
namespace {

// Exercises the engine's alignment, median, fusion and TIFF code on images built in memory,
// checking results against known values, a second way of computing them, or the expected size.
// Each check returns 0 or the code that fail gives, and run passes on the first code that is not
// 0. Two members carry data between steps: run fills fusionFrames before fusionComponents reads
// it, and fusionComponents leaves in pyramidResult the image that fileRoundTrip writes, so that
// order has to stay. An exception takes another way out, through runGuarded, which turns it into
// an error line and exit code 3.
std::string tick() { return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()); }

// A fresh file named base + ".tif" in dir (base + "_" + attempt + ".tif" when that name exists), created empty.
// False with the writer's problem when nothing can be created.
bool reserveFile(const std::filesystem::path& dir, const std::string& base, TemporaryFile& file, Problem& problem) {
    const bool created = file.create(
        [&](int attempt) {
            return (dir / (attempt == 0 ? base + ".tif" : base + "_" + std::to_string(attempt) + ".tif")).string();
        },
        0644, false);
    if (!created) {
        // The problem names the first candidate, base + ".tif", even when later attempts tried
        // numbered names.
        problem = problemAt(Reason::OutputNotCreated, (dir / (base + ".tif")).string());
        return false;
    }
    // The later steps work by path, so the open handle is given up here; the object still owns the
    // file and removes it unless keep is called.
    file.close();
    return true;
}

struct SelfTest {
    std::ostream& out;
    std::ostream& err;
    std::vector<Image16> fusionFrames;
    Image16 pyramidResult;

    // Returns the exit code, so a check can end with "return fail(...)". The text may hold a path,
    // and validUtf8 keeps a line feed in it from splitting the line.
    int fail(const std::string& text) {
        err << "SELF_TEST_FAIL|" << validUtf8(text) << "\n";
        err.flush();
        return 2;
    }

    // 1. Alignment accuracy on the moved scene with its bright occluder.
    int alignment() {
        const Luma16 a = alignmentScene(false), b = alignmentScene(true);
        AlignFrame reference, moving;
        reference.work = workingImageOf(a);
        moving.work = workingImageOf(b);
        const MotionEstimate estimate = estimateMotion(reference, moving, false, true);
        const std::vector<RefPoint> points = analyzeReference(a);
        const FrameTransform T = refineTransform(b, points, estimate);
        // The scene moves by (2.35, -1.7), so adding 1.7 subtracts the expected vertical shift:
        // h[5] = -1.65 gives an error of 0.05 and passes, -1.60 gives 0.10 and fails.
        const double errTx = std::fabs(T.h[2] - 2.35), errTy = std::fabs(T.h[5] + 1.7);
        if (errTx > 0.08 || errTy > 0.08) {
            std::ostringstream text;
            text << "高精度对齐自检偏差过大: err_tx=" << errTx << " err_ty=" << errTy;
            return fail(text.str());
        }
        return 0;
    }

    // 2. The spooled median, read back in small bands, equals the median in memory.
    int medianConsistency(int32_t n) {
        MedianAccumulator inMemory(64, 47, {false, "", 67108864, 402653184});
        // A memory budget of 1 and a small band budget force many read-backs. One row of seven
        // frames takes 64 * 3 * 2 * 7 = 2688 bytes, so 3072 bytes have room for one row but not
        // for two.
        MedianAccumulator spooled(64, 47, {true, "", 1, 3072});
        for (int32_t k = 0; k < n; ++k) {
            Image16 frame = medianFrame(uint32_t(k));
            const bool first = inMemory.add(frame);
            // The move has to come second: inMemory must get the frame while it still holds its
            // samples.
            const bool second = spooled.add(std::move(frame));
            if (!first || !second)
                return fail("流式中位数缓存写入失败: " + (spooled.problem() ? protocolText(*spooled.problem()) : ""));
        }
        const Image16 r1 = inMemory.finalize(), r2 = spooled.finalize();
        // Without the isSpooled test, two medians held in memory could agree and prove nothing
        // about the spool. The problem is asked for after finalize, because reading the spool back
        // can fail there.
        if (!spooled.isSpooled() || spooled.problem() || r1.samples != r2.samples)
            return fail("分条带流式中位数一致性校验失败 (n=" + std::to_string(n) + ")");
        return 0;
    }

    // 3. The strip-wise median read straight from TIFF files equals the median of the warped, cropped frames.
    int directReadMedian() {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        const std::string stamp = tick();
        const CropRect rect = kDirectReadRect;
        MedianAccumulator reference(rect.width, rect.height, {false, "", 67108864, 402653184});
        const OutputMetadata metadata;
        std::vector<TemporaryFile> files(5);  // removed whatever the outcome
        std::vector<TiffStripIndex> indexes(5);
        for (int32_t l = 0; l < 5; ++l) {
            const Image16 frame = directReadFrame(uint32_t(l));
            Problem problem;
            if (!reserveFile(dir,
                             "tv_direct_med_test_" + std::to_string(::getpid()) + "_" + stamp + "_" + std::to_string(l),
                             files[l], problem))
                return fail("直读中位数测试 TIFF 写入失败: " + protocolText(problem));
            const std::string& path = files[l].path();
            if (!writeTiff(path, frame, metadata, problem))
                return fail("直读中位数测试 TIFF 写入失败: " + protocolText(problem));
            if (!buildStripIndex(path, indexes[l])) return fail("无压缩 TIFF 索引解析失败");
            // The expected result takes the long way, warping the whole frame and then cropping
            // it; the loop below must reach the same samples from partial reads.
            reference.add(cropImage(warpFrame(frame, directReadTransform(l)), rect));
        }
        const Image16 expected = reference.finalize();

        Image16 result, rowImage;
        result.reset(rect.width, rect.height);
        // Room for the tallest band: 55 * 3 samples a row, 5 frames, 7 rows, which is 5775
        // samples.
        std::vector<uint16_t> band(size_t(rect.width) * 3 * 5 * 7);
        for (int32_t y0 = 0; y0 < rect.height; y0 += 7) {
            // The 41 output rows make five bands of 7 and a last one of 6, starting at row 35.
            const int32_t rows = std::min(rect.height - y0, 7);
            for (int32_t l = 0; l < 5; ++l) {
                const FrameTransform T = directReadTransform(l);
                // Only the source rows that this band's warp needs are read; warpRows is given r0
                // because row 0 of rowImage is row r0 of the frame.
                const RowRange range = sourceRowRange(64, 47, T, rect, y0, rows);
                Problem problem;
                if (!readStripRows(indexes[l], range.r0, range.r1, rowImage, problem))
                    return fail("无压缩 TIFF 条带读取失败: " + protocolText(problem));
                // Frame blocks are spaced by the band's actual rows, not by 7, so they stay
                // contiguous for medianOfStrip. In the last band frame 1 starts at 6 * 55 * 3 =
                // 990, not 1155.
                warpRows(rowImage, range.r0, 64, 47, T, rect, y0, rows,
                         band.data() + size_t(l) * rows * rect.width * 3);
            }
            medianOfStrip(band.data(), 5, rect.width, rows, y0, result);
        }
        if (result.samples != expected.samples) return fail("零额外磁盘直读条带中位数与全内存结果不一致");
        return 0;
    }

    // 4. The three focus modes fuse the three frames.
    int fusionComponents() {
        PyramidAccumulator pyramid(160, 120, 8);
        DepthMapAccumulator depthMap(160, 120, 8);
        WeightedAccumulator weighted(160, 120, 8);
        for (int32_t k = 0; k < 3; ++k) {
            pyramid.accumulate(k, fusionFrames[k]);
            depthMap.accumulate(k, fusionFrames[k]);
            weighted.accumulate(k, fusionFrames[k]);
        }
        pyramidResult = pyramid.finalize();
        const Image16 d = depthMap.finalize(), w = weighted.finalize();
        // The cast gives the list one element type: pyramidResult is not const here, while d and w
        // are.
        for (const Image16* r : {static_cast<const Image16*>(&pyramidResult), &d, &w})
            if (r->width < 1 || r->height < 1 || r->samples.empty()) return fail("图像合成组件自检异常");
        return 0;
    }

    // 5. The pyramid result is written with metadata and read back; the file stays.
    int fileRoundTrip() {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec || dir.empty()) dir = std::filesystem::current_path(ec);
        OutputMetadata metadata;
        metadata.make = "TamrivolenSelfTest";
        metadata.model = "Engine";
        metadata.iccProfile = {0, 1, 2, 3};
        TemporaryFile file;
        Problem problem;
        if (!reserveFile(dir, "tamrivolen_selftest_" + std::to_string(::getpid()) + "_" + tick(), file, problem))
            return fail("文件写入自检失败: " + protocolText(problem));
        const std::string path = file.path();
        if (!writeTiff(path, pyramidResult, metadata, problem)) return fail("文件写入自检失败: " + protocolText(problem));
        // Reached only after a successful write, so a failed write still removes the file, while a
        // failed read leaves it in place.
        file.keep();
        Image16 image;
        if (!loadImage(path, image, problem)) return fail("文件读取自检失败: " + protocolText(problem));
        if (image.width != 160 || image.height != 120) return fail("文件读取自检失败: ");
        return 0;
    }

    int run() {
        const auto start = std::chrono::steady_clock::now();
        for (int32_t k = 0; k < 3; ++k) fusionFrames.push_back(fusionFrame(k));
        if (int code = alignment()) return code;
        // An odd count has a single middle sample and an even one has two, so both cases of the
        // median are run.
        if (int code = medianConsistency(7)) return code;
        if (int code = medianConsistency(6)) return code;
        if (int code = directReadMedian()) return code;
        if (int code = fusionComponents()) return code;
        if (int code = fileRoundTrip()) return code;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Printed only once every check has passed. The thread count shown is capped at 32, so 48
        // hardware threads appear as 32.
        out << "SELF_TEST_OK|引擎自检全部通过！\n"
            << "THREADS|" << std::min(hardwareThreads(), 32u) << "\n"
            << "ELAPSED_MS|" << elapsed << "\n";
        out.flush();
        return 0;
    }
};

}  // namespace

int runSelfTest(std::ostream& out, std::ostream& err) {
    return runGuarded(err, [&] {
        // Aggregate initialisation follows the order in which the members are declared; a member
        // added or moved in SelfTest has to be matched here.
        SelfTest test{out, err, {}, {}};
        return test.run();
    });
}

}  // namespace tv
