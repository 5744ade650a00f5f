#pragma once
// The program's one JSON convention: records defined once (record.hpp), one writer
// (write.hpp), one reader (parse.hpp).

#include "json/error.hpp"   // IWYU pragma: export
#include "json/parse.hpp"   // IWYU pragma: export
#include "json/record.hpp"  // IWYU pragma: export
#include "json/write.hpp"   // IWYU pragma: export
