#!/usr/bin/python3
# Textbook oracle for the mixture model's linear algebra and one
# variational-Bayes step (Bishop, PRML section 10.2), printed as
# "name v1 v2 ..." lines that vqsr's unit tests compare against.
# Prior: m0 = 0, W0^-1 = I/200, beta0 = shrinkage, nu0 = prior_counts,
# alpha0 = dirichlet; component totals N_k get 1e-10 added.
import numpy as np
from scipy.special import digamma


def out(name, values):
    print(name, " ".join(repr(float(v)) for v in np.ravel(values)))


# Linear algebra of one symmetric positive definite matrix.
A = np.array([[4.0, 1.2, -0.7], [1.2, 3.0, 0.4], [-0.7, 0.4, 2.5]])
out("spd", A)
out("inverse", np.linalg.inv(A))
out("logdet10", np.log10(np.linalg.det(A)))
out("lndet_cholesky", 2 * np.sum(np.log(np.diag(np.linalg.cholesky(A)))))
xs = np.array([0.5, 1.0, 2.5, 10.0, 20.5, 1000.25])
out("digamma_x", xs)
out("digamma", digamma(xs))

# One E-step and one M-step, d = 2, K = 2, 50 points.
rng = np.random.default_rng(7)
X = np.vstack([rng.normal([-0.4, 0.2], 0.9, size=(25, 2)), rng.normal([0.6, -0.3], 0.9, size=(25, 2))])
N, D = X.shape
shrinkage, dirichlet, prior_counts = 1.0, 0.001, 20.0
out("points", X)
# Starting state of each component: m (mean), Winv (the unnormalised scale
# the model keeps), nu, beta, alpha.
m = np.array([[-0.8, 0.3], [1.2, -0.2]])
Winv = np.array([[[12.0, 1.5], [1.5, 9.0]], [[15.0, -2.0], [-2.0, 14.0]]])
nu = np.array([45.0, 44.0])
beta = np.array([26.0, 25.0])
alpha = np.array([25.001, 24.001])
out("start_mu", m)
out("start_sigma", Winv)
out("start_hp", np.vstack([nu, beta, alpha]).T)

W = np.linalg.inv(Winv)
Elnpi = digamma(alpha) - digamma(alpha.sum())
ElnLam = np.array([sum(digamma((nu[k] + 1 - i) / 2) for i in range(1, D + 1)) + D * np.log(2) +
                   np.log(np.linalg.det(W[k])) for k in range(2)])
lnrho = np.zeros((N, 2))
for k in range(2):
    diff = X - m[k]
    quad = D / beta[k] + nu[k] * np.einsum("ni,ij,nj->n", diff, W[k], diff)
    lnrho[:, k] = Elnpi[k] + 0.5 * ElnLam[k] - 0.5 * quad
r = np.exp(lnrho - lnrho.max(axis=1, keepdims=True))
r /= r.sum(axis=1, keepdims=True)
out("resp", r.T)

Nk = r.sum(axis=0) + 1e-10
xbar = (r.T @ X) / Nk[:, None]
new_mu, new_sigma = [], []
for k in range(2):
    diff = X - xbar[k]
    S = (r[:, k, None] * diff).T @ diff
    Winv_k = np.eye(D) / 200 + S + shrinkage * Nk[k] / (shrinkage + Nk[k]) * np.outer(xbar[k], xbar[k])
    new_sigma.append(Winv_k)
    new_mu.append(Nk[k] * xbar[k] / (shrinkage + Nk[k]))
out("mstep_mu", np.array(new_mu))
out("mstep_sigma", np.array(new_sigma))
out("mstep_hp", np.vstack([prior_counts + Nk, shrinkage + Nk, Nk + dirichlet]).T)
