# The host core: the keeper client's holder and the desktop state with the live sessions. The
# sessions library and this one refer to each other; CMake links the pair of static libraries
# together.
add_library(pellora_host_core STATIC ${CMAKE_CURRENT_LIST_DIR}/host_core.cpp)
target_include_directories(pellora_host_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(pellora_host_core PUBLIC pellora_sessions)
