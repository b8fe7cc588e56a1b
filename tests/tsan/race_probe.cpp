// A deliberate data race for the ThreadSanitizer check: the two threads of
// one OpenMP team add to one int without any synchronisation. Built with the
// flags of the program's ThreadSanitizer build, it must be reported; if it
// is not, a clean run of the thread mode would prove nothing.
#include <omp.h>

#include <cstdio>

int shared_total = 0;

int main() {
#pragma omp parallel num_threads(2)
    shared_total += omp_get_thread_num() + 1;
    std::printf("%d\n", shared_total);
    return 0;
}
