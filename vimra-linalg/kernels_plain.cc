// The plain member of the distance kernels.
#define KERNEL_NS plain_member
#include "vimra-linalg/kernels_impl.h"
