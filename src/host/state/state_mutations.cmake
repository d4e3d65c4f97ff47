# The changes to the persisted state (projects, launchers, preferences, geometry, push grants,
# resets), each saved durably through the store.
add_library(pellora_state_mutations STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state_mutations.cpp)
target_include_directories(pellora_state_mutations PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_state_mutations
  PUBLIC pellora_state_store pellora_records
  PRIVATE pellora_host_core OpenSSL::Crypto)
