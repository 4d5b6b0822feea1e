// Process-wide settings made once at start: the allocator setting for a job that allocates and frees many
// image-sized buffers per frame.
#pragma once

namespace tv {

// Keeps freed image buffers in the process for reuse instead of handing them back to the kernel after
// every frame, which would make each new buffer pay its page faults and page clearing again. Call once at
// start, before any image is allocated. Does nothing where the C library offers no such setting.
void keepFreedImageMemory();

}  // namespace tv
