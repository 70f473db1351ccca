tavrin_test(http_server_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/server_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server_shutdown_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server_listen_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server_clean_path_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server_wire_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/server_test_support.cpp
  LIBS tavrin::http tavrin::logging)
