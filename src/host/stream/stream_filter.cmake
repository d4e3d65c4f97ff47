# The output stream filter: UTF-8 hold-back and removal of repeated mode switches and titles.
target_sources(pellora_stream PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/stream_filter.cpp)
