# The session operations of the desktop: creation, exit and close, attach and detach with the
# history reads, and the thin entries for typing, resizing and a session's folder.
if(PELLORA_FUZZ)
  return()
endif()

add_library(pellora_session_ops STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_history.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_ops.cpp)
target_include_directories(pellora_session_ops PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_session_ops PUBLIC pellora_output_pump pellora_viewer_input
  pellora_live_record pellora_snapshot pellora_shells pellora_remote pellora_sessions
  pellora_host_core pellora_stream pellora_keeper pellora_debug_log nlohmann_json::nlohmann_json
  fmt::fmt Threads::Threads)
