// The translation unit GoogleTest's precompiled header is built with; every
// test program reuses that header (see tamrow_test_code in Tamrow.cmake).
