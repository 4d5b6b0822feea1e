// Internals of the filters, exposed so tests can check the products the guided filter forms inside its box means.
#pragma once

#include "imageio/image.h"

namespace tv::detail {

// boxMean of the product a * b (sample by sample, a and b of one size), without storing the product.
GrayImage boxMeanOfProduct(const GrayImage& a, const GrayImage& b, int32_t radius);

}  // namespace tv::detail
