# The background host's life: the claim of the control socket and the takeover, its main thread,
# the log file and the signals, the shutdown and the planned exits, and the starters of the desktop
# app and of a host.
add_library(pellora_host_main STATIC
  ${CMAKE_CURRENT_LIST_DIR}/host_launch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_ownership.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_ownership_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_signals.cpp)
target_include_directories(pellora_host_main PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_host_main PUBLIC
  pellora_control pellora_host_core pellora_sessions pellora_state_store pellora_clean_environment
  pellora_keeper pellora_records pellora_host_base pellora_stream pellora_debug_log pellora_platform
  fmt::fmt Threads::Threads)
