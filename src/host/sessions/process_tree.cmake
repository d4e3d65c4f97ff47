# The process tree under a session's shell, the interactive-shell tests and the launch origin.
add_library(pellora_process_tree STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/launch_origin.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/nested_shell.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/process_table.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/process_tree.cpp)
target_include_directories(pellora_process_tree PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_process_tree PUBLIC pellora_keeper pellora_stream pellora_wire
  pellora_platform fmt::fmt)
