target_sources(pellowd_dispatch_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/pellow/tests/fake/FakeUsbSource.cpp)
target_include_directories(pellowd_dispatch_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/pellow/tests/fake)
target_link_libraries(pellowd_dispatch_fuzz PRIVATE pellowd_core)
