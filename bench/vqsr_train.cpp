// Mixture-model training on planted clusters: wall time of the E and M
// steps of VBEM (K = 8, d = 5) on 1, 2 and 8 threads of the driver's pool,
// then of scoring every point with one value in twenty missing (each such
// point is scored from 20 drawn values).
// Usage: vqsr_train [POINTS] [ITERATIONS]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/vqsr/gmm.h"
#include "driver/thread_coop.h"

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 1000000;
    int iterations = argc > 2 ? atoi(argv[2]) : 10;
    const int d = 5;
    JavaUtil::Random r(7);
    std::vector<VariantDatum> store(static_cast<size_t>(n));
    std::vector<Datum*> data;
    for (VariantDatum& v : store) {
        int c = int(r.nextDouble() * 4);
        for (int a = 0; a < d; a++) v.x.push_back((a % 4 == c ? 3.0 : -1.0) + 0.5 * r.nextGaussian());
        data.push_back(&v);
    }
    double base[3] = {0, 0, 0};
    for (int threads : {1, 2, 8}) {
        VarCal::Param param;
        JavaUtil::Random rng(47382911);
        GaussianMixtureModel model(8, d, param, &rng);
        thread_coop pool;
        for (int t = 1; t < threads; t++) pool.spawn([] {});
        model.pool = &pool;
        VBEM::initRandomModel(model, data, 5);
        double e = 0, m = 0;
        for (int i = 0; i < iterations; i++) {
            auto t0 = std::chrono::steady_clock::now();
            VBEM::EStep(model, data);
            auto t1 = std::chrono::steady_clock::now();
            VBEM::MStep(model, data);
            auto t2 = std::chrono::steady_clock::now();
            model.updateMixtureWeights();
            e += std::chrono::duration<double>(t1 - t0).count();
            m += std::chrono::duration<double>(t2 - t1).count();
        }
        // Scoring draws into the missing values: kept aside and put back.
        std::vector<double> kept;
        for (size_t i = 0; i < store.size(); i += 20) {
            kept.push_back(store[i].x[3]);
            store[i].x[3] = NAN;
        }
        auto t0 = std::chrono::steady_clock::now();
        VBEM::evaluateData(model, data, false);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (size_t i = 0; i < store.size(); i += 20) store[i].x[3] = kept[i / 20];
        pool.join();
        if (threads == 1) base[0] = e, base[1] = m, base[2] = s;
        printf("threads %d: E-step %.3f s, M-step %.3f s over %d iterations, scoring %.3f s; speed-up E %.2fx, M "
               "%.2fx, scoring %.2fx\n",
               threads, e, m, iterations, s, base[0] / e, base[1] / m, base[2] / s);
    }
    return 0;
}
