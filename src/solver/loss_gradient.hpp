// Loss gradient with reusable scratch space, for callers that evaluate it repeatedly.
#pragma once

#include "solver/solver.hpp"

namespace zvk {

// Scratch of one loss-gradient evaluation: the precision with a zero diagonal and the n x p
// residuals. Kept by the caller across evaluations so that nothing is allocated per call.
struct GradientScratch {
    Matrix coefficients;
    Matrix residuals;
};

// Writes the loss gradient into `gradient` (p x p), reusing `scratch`.
void loss_gradient_into(const Matrix& centered_data, const Vector& residual_variances,
                        const Matrix& precision, double rho, Matrix& gradient,
                        GradientScratch& scratch);

}  // namespace zvk
