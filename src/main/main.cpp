#include "main/service.h"

int main(int argc, char** argv) { return varnel::runService(argc, argv); }
