// Mixture-model training on planted clusters: wall time of the E and M
// steps of VBEM (K = 8, d = 5) on 1, 2 and 8 threads of the driver's pool,
// then of scoring every point with one value in twenty missing (each such
// point is scored from 20 drawn values). The thread counts take turns for
// ROUNDS rounds; the speed-ups are of the best time of each count, so that
// a round slowed by the machine's other work weighs less.
// Usage: vqsr_train [POINTS] [ITERATIONS] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

#include "algo/vqsr/gmm.h"
#include "driver/thread_coop.h"

// The machine's 1-minute load average.
static double load() {
    double l = -1;
    if (FILE* f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &l) != 1) l = -1;
        fclose(f);
    }
    return l;
}

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000000;
    int iterations = argc > 2 ? atoi(argv[2]) : 10;
    int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 1;
    const int d = 5;
    JavaUtil::Random r(7);
    std::vector<VariantDatum> store(static_cast<size_t>(n));
    std::vector<Datum*> data;
    for (VariantDatum& v : store) {
        int c = int(r.nextDouble() * 4);
        for (int a = 0; a < d; a++) v.x.push_back((a % 4 == c ? 3.0 : -1.0) + 0.5 * r.nextGaussian());
        data.push_back(&v);
    }
    // Per step: wall seconds and the process's CPU seconds (user + sys).
    // On a loaded machine the wall speed-up is capped by the cores the
    // process gets; CPU / wall says how many it got.
    struct Step {
        double wall = 0, cpu = 0;
        std::chrono::steady_clock::time_point w0;
        double c0 = 0;
        static double cpuNow() {
            rusage u;
            getrusage(RUSAGE_SELF, &u);
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
        }
        void start() {
            w0 = std::chrono::steady_clock::now();
            c0 = cpuNow();
        }
        void stop() {
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            cpu += cpuNow() - c0;
        }
    };
    const int counts[3] = {1, 2, 8};
    const char* names[3] = {"E-step", "M-step", "scoring"};
    Step best[3][3];
    for (int round = 0; round < rounds * 3; round++) {
        int which = round % 3, threads = counts[which];
        VarCal::Param param;
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(8, d, param, &rng);
        thread_coop pool;
        for (int t = 1; t < threads; t++) pool.spawn([] {});
        model.pool = &pool;
        VBEM::initRandomModel(model, data, 5);
        Step steps[3];
        for (int i = 0; i < iterations; i++) {
            steps[0].start();
            VBEM::EStep(model, data);
            steps[0].stop();
            steps[1].start();
            VBEM::MStep(model, data);
            steps[1].stop();
            model.updateMixtureWeights();
        }
        // Scoring draws into the missing values: kept aside and put back.
        std::vector<double> kept;
        for (size_t i = 0; i < store.size(); i += 20) {
            kept.push_back(store[i].x[3]);
            store[i].x[3] = NAN;
        }
        steps[2].start();
        VBEM::evaluateData(model, data, false);
        steps[2].stop();
        for (size_t i = 0; i < store.size(); i += 20) store[i].x[3] = kept[i / 20];
        pool.join();
        printf("round %d, threads %d (%d iterations, load %.2f):", round / 3 + 1, threads, iterations, load());
        for (int k = 0; k < 3; k++) {
            printf(" %s %.3f s (cpu %.3f s, %.1f cores)%s", names[k], steps[k].wall, steps[k].cpu,
                   steps[k].cpu / steps[k].wall, k < 2 ? ";" : "\n");
            if (round < 3 || steps[k].wall < best[which][k].wall) best[which][k] = steps[k];
        }
        fflush(stdout);
    }
    for (int which = 1; which < 3; which++) {
        printf("best of %d, threads %d vs 1:", rounds, counts[which]);
        for (int k = 0; k < 3; k++)
            printf(" %s %.3f s vs %.3f s, speed-up %.2fx%s", names[k], best[which][k].wall, best[0][k].wall,
                   best[0][k].wall / best[which][k].wall, k < 2 ? ";" : "\n");
    }
    return 0;
}
