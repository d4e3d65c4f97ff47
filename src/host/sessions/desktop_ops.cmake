# The desktop operations: the operation tables with their argument records, the dispatch and the
# intake onto "desktop-ops" and the blocking pool, projects (saved and transient), the window
# registry's reactions and focus, and the broadcasts to windows and devices.
# The folder helpers (host_folders.cpp) are built into pellora_session_ops.
if(PELLORA_FUZZ)
  return()
endif()

add_library(pellora_desktop_ops STATIC
  ${CMAKE_CURRENT_LIST_DIR}/desktop_broadcasts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_op_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_ops_install.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_projects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_windows.cpp)
target_include_directories(pellora_desktop_ops PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_desktop_ops PUBLIC
  pellora_session_ops pellora_snapshot pellora_state_mutations pellora_remote pellora_viewer_input
  pellora_host_main pellora_host_core pellora_sessions pellora_keeper pellora_records
  pellora_host_base pellora_wire pellora_debug_log nlohmann_json::nlohmann_json fmt::fmt
  Threads::Threads)
