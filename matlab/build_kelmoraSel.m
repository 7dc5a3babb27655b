function build_kelmoraSel(outdir)
%BUILD_KELMORASEL Build the kelmoraSel MEX file for this host.
%   build_kelmoraSel builds it into the folder of this file; build_kelmoraSel(D)
%   into folder D. In MATLAB it uses mex with the large-array API (64-bit
%   sparse indices), in GNU Octave mkoctfile --mex. Both compile C++20 with
%   floating-point contraction off, so that results are reproducible bit for bit.

here = fileparts(mfilename('fullpath'));
if nargin < 1
    outdir = here;
end
src = fullfile(fileparts(here), 'src');
% The core's sources are listed once, for every build of it, in core_sources.txt.
units = strtrim(strsplit(fileread(fullfile(src, 'core_sources.txt')), {'\r', '\n'}));
units = units(~cellfun(@isempty, units) & ~strncmp(units, '#', 1));
units = [{'gateway/kelmora_gateway.cpp'}, units];
sources = cellfun(@(u) fullfile(src, u), units, 'UniformOutput', false);
flags = '-std=c++20 -O3 -ffp-contract=off -fno-fast-math -fPIC -pthread';
% The version is written once, in VERSION at the root of the sources.
version = ['-DKELMORA_VERSION=' strtrim(fileread(fullfile(fileparts(here), 'VERSION')))];
target = fullfile(outdir, 'kelmoraSel');

if exist('OCTAVE_VERSION', 'builtin')
    old = {getenv('CXXFLAGS'), getenv('LDFLAGS')};
    setenv('CXXFLAGS', flags);
    setenv('LDFLAGS', '-pthread');
    cleanup = onCleanup(@() cellfun(@setenv, {'CXXFLAGS', 'LDFLAGS'}, old));
    % mkoctfile quotes its inputs but not its -o path: a bare name, written in
    % the output folder, builds in a path with spaces or quotes.
    previous = pwd();
    cd(outdir);
    back = onCleanup(@() cd(previous));
    [out, status] = mkoctfile('--mex', ['-I' src], version, '-o', 'kelmoraSel.mex', sources{:});
    if status ~= 0
        error('build_kelmoraSel: mkoctfile failed:\n%s', out);
    end
else
    % libut answers whether Ctrl-C was pressed, so that a long call can stop.
    mex('-largeArrayDims', ['CXXFLAGS=$CXXFLAGS ' flags], 'LDFLAGS=$LDFLAGS -pthread', ['-I' src], version, ...
        '-output', target, sources{:}, '-lut');
end
end
