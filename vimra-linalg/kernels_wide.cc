// The AVX2 + FMA + F16C member of the distance kernels (built with those instructions;
// called only where the processor has them).
#define KERNEL_NS wide_member
#include "vimra-linalg/kernels_impl.h"
