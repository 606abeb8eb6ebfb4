target_sources(lomacy_printer_channel_fuzz PRIVATE
               ${CMAKE_SOURCE_DIR}/lomacy/tests/FakeChannelHost.cpp)
target_include_directories(lomacy_printer_channel_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/lomacy/tests)
target_link_libraries(lomacy_printer_channel_fuzz PRIVATE lomacy_shell)
