# The fuzz tree builds only the filter and the layers below it.
if(PELLORA_FUZZ)
  return()
endif()

# Viewer input into sessions, resize requests, viewports and grid ownership.
add_library(pellora_viewer_input STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/viewer_input.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/viewports.cpp)
target_include_directories(pellora_viewer_input PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_viewer_input PUBLIC pellora_sessions pellora_host_core pellora_stream
  pellora_host_base pellora_debug_log pellora_wire fmt::fmt Threads::Threads)
