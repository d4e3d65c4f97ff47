# The fuzz tree builds only the filter and the layers below it.
if(PELLORA_FUZZ)
  return()
endif()

# The terminal output pump: journals each chunk of a session's output and fans it out to the windows
# and devices that show the session; and the start of a session's output road with it.
add_library(pellora_output_pump STATIC ${CMAKE_CURRENT_LIST_DIR}/output_pump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tui_scan.cpp)
target_include_directories(pellora_output_pump PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_output_pump PUBLIC pellora_live_record pellora_viewer_input
  pellora_output_threads pellora_remote pellora_snapshot pellora_sessions pellora_host_core pellora_stream
  pellora_debug_log nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
