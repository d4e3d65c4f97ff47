# The fuzz tree builds only the filter and the layers below it.
if(PELLORA_FUZZ)
  return()
endif()

# The reader and merge threads of a session's output road. A library of its own: it needs the
# sessions library, which the stream library itself must not.
add_library(pellora_output_threads STATIC ${CMAKE_CURRENT_SOURCE_DIR}/output_threads.cpp)
target_include_directories(pellora_output_threads PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_output_threads PUBLIC pellora_sessions pellora_stream pellora_debug_log
  fmt::fmt Threads::Threads)
