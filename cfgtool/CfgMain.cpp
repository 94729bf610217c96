// quorvanecfg: the console configuration program.
#include "cfgtool/CfgProgram.h"

int main(int argc, char** argv)
{
    return cfgProgramMain(argc, argv);
}
