# Plain http to 127.0.0.1 is accepted for update downloads only when the feed itself is the local
# stand-in back end (the dev preset); every other build requires https.
if(TULOR_UPDATE_FEED_URL MATCHES "^http://127\\.0\\.0\\.1[:/]")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/update/updater.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS TULOR_UPDATE_ALLOW_LOOPBACK_HTTP=1)
endif()
