/*
 * Hands the process arguments to runService() and exits with its result.
 */
#include "main/run_service.h"

int main(int argc, char** argv) { return varnel::runService(argc, argv); }
