# Sessions across hosts: the resume of the keeper's sessions at start with their replays, the meta
# sync thread and the waiters of resumed sessions.
if(PELLORA_FUZZ)
  return()
endif()

add_library(pellora_session_resume STATIC
  ${CMAKE_CURRENT_LIST_DIR}/session_resume.cpp)
target_include_directories(pellora_session_resume PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_session_resume PUBLIC
  pellora_desktop_ops pellora_session_ops pellora_output_pump pellora_live_record pellora_snapshot
  pellora_host_main pellora_sessions pellora_host_core pellora_stream pellora_keeper
  pellora_debug_log fmt::fmt Threads::Threads)
