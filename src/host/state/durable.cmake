# Durable whole-file writes, careful reads, corrupt copies and the sealing of secrets at rest: the
# file-level ground the state file stands on.
add_library(pellora_durable STATIC
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_seal.cpp)
target_include_directories(pellora_durable PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_durable PUBLIC pellora_platform OpenSSL::Crypto fmt::fmt)
