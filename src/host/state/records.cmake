# The JSON records of the workspace, the state file and the device messages, with the random
# tokens and the desktop preference changes.
add_library(pellora_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/record_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workspace_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stored_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prefs_patch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random_token.cpp)
target_include_directories(pellora_records PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_records PUBLIC pellora_wire pellora_platform fmt::fmt)
