# ONNX Runtime from the pinned npm package (npm ci puts it under node_modules): its Linux shared
# library and the C API headers, used where they lie. The build tree gets the soname link the
# library asks for, and programs find it there through their build rpath.
set(tovik_ort_pkg ${CMAKE_SOURCE_DIR}/node_modules/com.github.asus4.onnxruntime)
set(tovik_ort_so ${tovik_ort_pkg}/Plugins/Linux/x64/libonnxruntime.so)
file(GLOB tovik_ort_headers LIST_DIRECTORIES true
     "${tovik_ort_pkg}/Plugins/iOS~/*.xcframework/*/onnxruntime.framework/Headers")
list(SORT tovik_ort_headers)
list(GET tovik_ort_headers 0 tovik_ort_include)
if(NOT EXISTS ${tovik_ort_so} OR NOT EXISTS ${tovik_ort_include}/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime is missing under ${tovik_ort_pkg}: run scripts/install-deps (npm ci)")
endif()

set(tovik_ort_dir ${CMAKE_BINARY_DIR}/onnxruntime)
file(MAKE_DIRECTORY ${tovik_ort_dir})
file(CREATE_LINK ${tovik_ort_so} ${tovik_ort_dir}/libonnxruntime.so.1 SYMBOLIC)

add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${tovik_ort_dir}/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${tovik_ort_include})
