function kelmoraSel_demo(outdir)
%KELMORASEL_DEMO Marginal variances of a Gaussian Markov random field.
%   kelmoraSel_demo computes the marginal variances diag(inv(Q)) of a spatial
%   GMRF on a 316-by-316 grid (about 10^5 cells), checks a few of them against
%   direct solves, compares the time with Octave's or MATLAB's own ways, and
%   writes a picture of the variance field to OUTDIR (default: tempdir).

if nargin < 1
    outdir = tempdir;
end
side = 316;
n = side^2;
% Posterior precision of a Matern-like field observed at a few hundred cells:
% kappa^2 I plus the grid's graph Laplacian (free boundary), plus the noise
% precision at the observed cells. Variance is low near the observations and
% highest in the corners, far from them with the fewest neighbours.
e = ones(side, 1);
T = spdiags([-e, 2 * e, -e], -1:1, side, side);
T(1, 1) = 1;
T(side, side) = 1;
G = kron(speye(side), T) + kron(T, speye(side));
kappa2 = 0.01;
rand('seed', 1);
observed = unique(randi(n, 400, 1));
Q = kappa2 * speye(n) + G + sparse(observed, observed, 4, n, n);
fprintf('GMRF on a %d x %d grid: n = %d, nnz(Q) = %d\n', side, side, n, nnz(Q));

tic;
[L, flag, p] = chol(Q, 'lower', 'vector');
tFactor = toc;
if flag ~= 0
    error('kelmoraSel_demo: the precision matrix is not positive definite');
end
tic;
Z = kelmoraSel(L, 0);
tSel = toc;
variance = zeros(n, 1);
variance(p) = full(diag(Z));
fprintf('chol with a fill-reducing ordering: %.2f s, nnz(L) = %d\n', tFactor, nnz(L));
fprintf('kelmoraSel, all %d marginal variances: %.2f s (result holds %d entries)\n', n, tSel, nnz(Z));

% A few variances by solves with the same factor, the way one would without it:
% inv(Q)(i, i) = x(i) for L*L'*x(p) = e_i(p).
check = [1, side + 2, round(n / 2) + round(side / 2), n];
Lt = L';
tic;
worst = 0;
for i = check
    b = zeros(n, 1);
    b(i) = 1;
    x = zeros(n, 1);
    x(p) = Lt \ (L \ b(p));
    worst = max(worst, abs(x(i) - variance(i)) / x(i));
end
tSolve = toc / numel(check);
fprintf('checked against %d solves with the factor: largest relative difference %.1e\n', numel(check), worst);
fprintf('one pair of triangular solves: %.3f s, so all %d variances by solves: about %.0f s (%.0fx kelmoraSel)\n', ...
        tSolve, n, tSolve * n, tSolve * n / tSel);

% inv on a grid small enough for it.
s = 50;
ts = spdiags([-ones(s, 1), 2 * ones(s, 1), -ones(s, 1)], -1:1, s, s);
Qs = kappa2 * speye(s^2) + kron(speye(s), ts) + kron(ts, speye(s));
tic;
vInv = diag(inv(full(Qs)));
tInv = toc;
tic;
[Ls, ~, ps] = chol(Qs, 'lower', 'vector');
vs = zeros(s^2, 1);
vs(ps) = full(diag(kelmoraSel(Ls, 0)));
tSmall = toc;
fprintf('on a %d x %d grid: inv(full(Q)) %.3f s, chol + kelmoraSel %.4f s (%.0fx), largest relative difference %.1e\n', ...
        s, s, tInv, tSmall, tInv / tSmall, max(abs(vs - vInv) ./ vInv));

field = reshape(sqrt(variance), side, side);
picture = fullfile(outdir, 'kelmoraSel_demo_stddev.png');
[rows, cols] = ind2sub([side side], observed);
fprintf('marginal standard deviations from %.3g (at the %d observed cells) to %.3g (far from them)\n', ...
        min(field(:)), numel(observed), max(field(:)));
if drawFigure(field, rows, cols, picture)
    fprintf('figure of the standard-deviation field: %s\n', picture);
else
    writeRawPicture(field, picture);
    fprintf(['no graphics toolkit to draw a figure (install gnuplot for one): ' ...
             'the field as raw pixels, without axes or colour bar: %s\n'], picture);
end
end

% A figure with axes in grid units, a labelled colour bar, a title and the
% observed cells marked, printed off screen; false when no graphics toolkit can.
function drawn = drawFigure(field, rows, cols, picture)
drawn = false;
device = '-dpng';
% gnuplot's toolkit warns that it is not the interactive one; off screen it is the right one.
warnings = warning('off', 'all');
restore = onCleanup(@() warning(warnings));
if exist('OCTAVE_VERSION', 'builtin')
    if ~any(strcmp(available_graphics_toolkits(), 'gnuplot'))
        return
    end
    % Off screen, gnuplot draws PNG through cairo itself, with no Ghostscript.
    graphics_toolkit('gnuplot');
    device = '-dpngcairo';
end
try
    f = figure('visible', 'off');
    imagesc(field);
    axis image;
    set(gca, 'YDir', 'normal');
    colormap(perceptualColours());
    bar = colorbar();
    ylabel(bar, 'marginal standard deviation');
    hold on;
    plot(cols, rows, 'w.', 'MarkerSize', 3);
    xlabel('grid column');
    ylabel('grid row');
    title(sprintf('GMRF on a %d x %d grid, %d observed cells (white)', size(field, 1), size(field, 2), numel(rows)));
    print(f, device, picture);
    close(f);
    drawn = true;
catch
    drawn = false;
end
end

function writeRawPicture(field, picture)
scaled = (field - min(field(:))) / (max(field(:)) - min(field(:)));
imwrite(ind2rgb(1 + round(255 * scaled), perceptualColours()), picture);
end

% viridis where the host has it (Octave), else MATLAB's parula: both perceptual.
function map = perceptualColours()
if exist('viridis')
    map = viridis(256);
else
    map = parula(256);
end
end
