# The state file "pellora.json": its records and JSON, the load and the durable save.
add_library(pellora_state_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_store.cpp)
target_include_directories(pellora_state_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_state_store PUBLIC
  pellora_records pellora_durable pellora_host_base pellora_shells pellora_stream pellora_debug_log fmt::fmt)

# The host core's desktop state owns the loaded store.
if(TARGET pellora_host_core)
  target_link_libraries(pellora_host_core PUBLIC pellora_state_store)
endif()
