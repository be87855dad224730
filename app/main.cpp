/*
 * Passes the command line to theApp's Run and exits with its result.
 */
#include "app/quarndemo.h"

int main(int argc, char** argv) {
    return theApp.Run(argc, argv);
}
