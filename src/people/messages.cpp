#include "people/messages.h"

#include <regex>

namespace tv::people {

std::string englishMessage(Failure failure, const std::string& message) {
    // The engine's fixed texts, each with what follows it (a path, a count, a library's description) kept.
    static const struct {
        const char* prefix;
        const char* english;
    } kPrefixes[] = {
        {"图像文件不存在：", "no such image file: "},
        {"无法读取图像文件：", "cannot read the image file (damaged, or not an image): "},
        {"无法创建输出 TIFF 文件：", "cannot create the output file: "},
        {"合成过程中发生异常：", "the job stopped on an internal error: "},
        {"流式中位数缓存写入失败: ", "cannot write the median's temporary file: "},
        {"无压缩 TIFF 条带读取失败: ", "cannot read a frame's rows: "},
    };
    static const struct {
        const char* text;
        const char* english;
    } kWhole[] = {
        {"系统可用内存不足，无法完成当前批次合成，请关闭其他占用内存的程序或减少单次合成张数后重试。",
         "not enough memory for this stack: close other programs or stack fewer frames at a time"},
        {"合成过程中发生未知异常。", "the job stopped on an unknown internal error"},
        {"写入输出文件时发生磁盘错误，请检查目标磁盘剩余空间是否充足。",
         "a disk error while writing the output: check the free space on its disk"},
        {"无法创建中位数临时缓存文件，请检查磁盘写入权限或可用空间。",
         "cannot create the median's temporary file: check the folder's permissions and free space"},
        {"临时磁盘空间不足，无法写入大张数中位数缓存文件。",
         "not enough free disk space for the median's temporary file"},
        {"刷新中位数临时缓存文件失败，请检查可用磁盘空间。",
         "cannot flush the median's temporary file: check the free disk space"},
        {"读取中位数临时缓存文件时发生 I/O 异常。", "an I/O error while reading the median's temporary file back"},
        {"无法读取中位数临时缓存文件。", "cannot read the median's temporary file back"},
        {"中位数临时缓存文件未处于可写状态。", "the median's temporary file cannot be written"},
        {"读取源 TIFF 条带像素数据时发生 I/O 错误。", "an I/O error while reading a frame's pixels"},
        {"无法打开源 TIFF 文件读取条带数据。", "cannot open a frame to read its rows"},
        {"输出图像缓冲区为空。", "there is no image to write"},
        {"单张 TIFF 超过 4GB 标准上限。", "the image is too large for a TIFF file of 4 GiB"},
        {"输出 TIFF（含元数据）超过 4GB 标准上限。",
         "the image with its metadata is too large for a TIFF file of 4 GiB"},
    };
    for (const auto& p : kPrefixes) {
        const std::string prefix = p.prefix;
        if (message.rfind(prefix, 0) == 0) return p.english + message.substr(prefix.size());
    }
    for (const auto& w : kWhole)
        if (message == w.text) return w.english;
    static const std::regex dimensions("第 ([0-9]+) 张照片尺寸与(首张照片|基准照片)不一致.*");
    std::smatch m;
    if (std::regex_match(message, m, dimensions))
        return "frame " + m[1].str() + " differs in size from the " + (m[2] == "首张照片" ? "first" : "middle") +
               " frame: every frame of a stack must have one size";
    // A message of the engine's that has no English text here (or one of the writers', already English).
    switch (failure) {
        case Failure::IoRead:
            return message.empty() ? "cannot read an input" : message;
        case Failure::IoWrite:
            return message.empty() ? "cannot write the output" : message;
        default:
            return message;
    }
}

}  // namespace tv::people
