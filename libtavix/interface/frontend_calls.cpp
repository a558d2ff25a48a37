// frontend_calls.cpp - the calls of frontend_calls.c compiled as C++.
#define FRONTEND_CALLS FrontendCallsCxx
#include "frontend_calls.c"
