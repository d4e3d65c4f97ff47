# The host core: the shared areas with their named locks, the desktop state with the window
# registry, and the small helpers the host shares. The sessions library and this one refer to each
# other; CMake links the pair of static libraries together.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HOST_CORE_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_library(pellora_host_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/core_helpers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_registry.cpp)
target_include_directories(pellora_host_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_host_core
  PUBLIC pellora_sessions pellora_records pellora_host_base pellora_clean_environment pellora_debug_log
         nlohmann_json::nlohmann_json fmt::fmt
         Threads::Threads
  PRIVATE OpenSSL::Crypto PkgConfig::HOST_CORE_GIO)
