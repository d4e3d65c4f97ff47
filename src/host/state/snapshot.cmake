# The workspace as one record for devices (the snapshot) and for each desktop window (the view),
# session activity with its taskbar tracker, and the periodic activity, viewport and presence
# sweeps.
add_library(pellora_snapshot STATIC
  ${CMAKE_CURRENT_LIST_DIR}/activity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_taskbar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sweeps.cpp)
target_include_directories(pellora_snapshot PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_snapshot PUBLIC
  pellora_host_main pellora_viewer_input pellora_process_tree pellora_host_core pellora_sessions
  pellora_records pellora_debug_log pellora_version nlohmann_json::nlohmann_json fmt::fmt
  Threads::Threads)
