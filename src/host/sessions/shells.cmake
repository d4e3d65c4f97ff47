# Shell detection, launch commands and the shell-integration hook files.
add_library(pellora_shells STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/shell_detect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell_hooks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell_launch.cpp)
target_include_directories(pellora_shells PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_shells PUBLIC pellora_keeper pellora_debug_log pellora_platform pellora_wire fmt::fmt)
