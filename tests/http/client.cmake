find_package(ZLIB REQUIRED)
tavrin_test(http_client_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/client_fake_server.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_relay_proxy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_exchange_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_redirect_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_reuse_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/client_proxy_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/proxy_select_tests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/url_redaction_test.cpp
  LIBS tavrin::http tavrin::test_support ZLIB::ZLIB)
