# The state file "pellora.json": its records and JSON, the load and the durable save.
add_library(pellora_state_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state_store.cpp)
target_include_directories(pellora_state_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_state_store PUBLIC
  pellora_records pellora_durable pellora_host_base pellora_shells pellora_stream pellora_debug_log fmt::fmt)
