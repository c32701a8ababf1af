#pragma once
// Every array kind of the layer.

#include "platform/arrow/array_base.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
