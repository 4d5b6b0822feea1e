#include "people/options.h"

namespace tv::people {

std::string helpText() {
    return R"(Usage: tamrivolen [OPTIONS] INPUT... -o OUTPUT
Stacks photographs of one scene taken at different focus distances into one
image that is sharp everywhere. INPUT: image files, a folder of them (taken in
name order), or @LIST (a file of paths; @- reads them from standard input).
The output's extension picks its format: .tif/.tiff, .png, .jpg/.jpeg, .webp.

Modes (-m, --mode):
  selective  default; each detail from the frame clearly sharpest there,
             the coarser detail deciding where fine detail is faint: flat
             dark areas stay even, edges in front of a busy background keep
             it sharp. A thin rim can show along such edges.
  pyramid    the engine's default: sharpest fine detail for most macro and
             product stacks. Flat dark areas can turn patchy; thin halos at
             edges in front of a busy background.
  depth_map  takes each region from one frame: clean colours, no mixing.
             Blocky seams and wider halos where depth jumps.
  weighted   blends frames by sharpness: smooth, no seams or speckles.
             Slightly softer detail; the widest halos.
  median     per sample across frames: removes things that move or flicker
  mean       (median), averages noise away (mean), keeps the brightest or
  max, min   darkest sample (max, min). For bursts at one focus, not for
             focus stacks.

Options:
  -o, --output FILE      the result (an existing file is kept unless -f)
  -m, --mode MODE        fusion mode (above)
      --smooth N         1-64, default 12: halo control; higher smooths the
                         choice of frame, so halos and speckles shrink and
                         fine detail at depth edges softens
      --no-align         frames already aligned (a rail, a tripod)
      --no-crop          keep the full frame (edges some frames miss show)
      --no-breathing     no focus-breathing scale in the alignment
      --no-match         leave each frame's exposure and colour as they are
                         (by default they are matched to the reference frame)
  -j, --threads N        threads (default: every processor)
      --depth 8|16       bits a sample (.tif and .png: 16 by default)
      --compression KIND .tif: deflate (default), lzw or none
      --quality N        .jpg and .webp: 1-100, default 95
      --depth-map FILE   also write which frame each pixel is sharpest in
                         (the first frame black, the last white)
      --aligned DIR      also write every frame aligned and cut as the
                         result, as 16-bit TIFF, for retouching in layers
  -f, --force            replace an existing output
  -v, --verbose          per frame, what the alignment did: its shift,
                         rotation, scale and gains, and how it was placed
  -q, --quiet            print only errors
  -h, --help             this text
      --version          the version

Example: tamrivolen photos/*.jpg -o stacked.jpg
)";
}

}  // namespace tv::people
