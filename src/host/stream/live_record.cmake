# The fuzz tree builds only the filter and the layers below it.
if(PELLORA_FUZZ)
  return()
endif()

# A live session's retained output: the trims, the inline views and the history segments they cut.
add_library(pellora_live_record STATIC
  ${CMAKE_CURRENT_LIST_DIR}/history_segments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/live_record.cpp)
target_include_directories(pellora_live_record PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_live_record PUBLIC pellora_sessions pellora_host_core pellora_stream
  pellora_wire fmt::fmt)
