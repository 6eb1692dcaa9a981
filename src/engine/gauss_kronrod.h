// The 15-point Kronrod rule and the 7-point Gauss rule it embeds, on
// [-1, 1]: the one table of nodes and weights that the engine's adaptive
// integrals share (the smooth sum of a long run and the far-out integral
// of d log P / dk), each panel's error estimated from the two rules'
// difference.

#ifndef ZARVO_ENGINE_GAUSS_KRONROD_H
#define ZARVO_ENGINE_GAUSS_KRONROD_H

namespace zarvo {
namespace engine {

// Nodes from the outside in; the last is the centre.
inline constexpr double kKronrodNode[8] = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851,
    0.864864423359769072789712788640926, 0.741531185599394439863864773280788,
    0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.0};
inline constexpr double kKronrodWeight[8] = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204,
    0.104790010322250183839876322541518, 0.140653259715525918745189590510238,
    0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
// The Gauss rule's weights at the odd Kronrod nodes (1, 3, 5) and the
// centre.
inline constexpr double kGaussWeight[4] = {
    0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
    0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_GAUSS_KRONROD_H
