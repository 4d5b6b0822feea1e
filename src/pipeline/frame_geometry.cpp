// Frame geometry without alignment.
#include "pipeline/frame_geometry.h"

namespace tv {

StageError measureFirstFrame(const std::vector<std::string>& inputs, FrameGeometry& geometry) {
    std::string message;
    AlignFrame frame;
    if (!prepareAlignFrame(inputs[0], frame, false, message)) return {"IO_READ", message, 3};
    geometry.sourceWidth = frame.fullWidth;
    geometry.sourceHeight = frame.fullHeight;
    geometry.transforms.assign(inputs.size(), identityTransform());
    geometry.cropRect = {0, 0, frame.fullWidth, frame.fullHeight};
    geometry.aligned = false;
    return {};
}

}  // namespace tv
