# The clean environment of the user (systemd user manager over D-Bus, else a fallback), the detached
# start, and the restart of a host started from another program.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

add_library(pellora_clean_environment STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/clean_environment.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/clean_restart.cpp)
target_include_directories(pellora_clean_environment PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_clean_environment
  PUBLIC pellora_process_tree pellora_host_base pellora_debug_log pellora_platform fmt::fmt
  PRIVATE PkgConfig::GIO)
