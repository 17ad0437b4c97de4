function mexdist_build(outdir)
%MEXDIST_BUILD  Compile the mexdist modules with the host's own mex command.
%   MEXDIST_BUILD(OUTDIR) compiles the modules from the mexdist source tree
%   (the parent folder of this file) into OUTDIR, by default the current
%   folder, and copies their help files, the input helpers KNNGRAPH and
%   DISTORTIONFEATURES and the big-job drivers DISTORTIONDISTANCES and
%   RHOPATHDISTANCES beside them. Add OUTDIR to the path with ADDPATH
%   afterwards.
%
%   In GNU Octave it builds tamsellConn, brevane5, brevane and the drivers'
%   threaded engine mexdist_engine against Octave's own extension API (the
%   'octave' and 'liboctave-dev' packages provide mex and its compiler
%   setup). In MATLAB it builds the modules of the host's platform:
%   tamsellConn, brevane5 and mexdist_engine on a 64-bit host, brevane and
%   mexdist_engine on a 32-bit one. Floating-point contraction is turned off
%   in every build, since the order of the operations is part of every
%   result.
%
%   Example
%     cd mexdist/matlab
%     mexdist_build('../dist/octave')
%     addpath('../dist/octave')

  if nargin < 1
    outdir = pwd;
  end
  if ~exist(outdir, 'dir')
    mkdir(outdir);
  end
  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  hostDir = fullfile(root, 'host');
  graphDir = fullfile(root, 'graph');
  distortionDir = fullfile(root, 'distortion');
  engineDir = fullfile(root, 'engine');

  % Every source file of a module's folder belongs to that module; the
  % engine has its own folder and the cores of the other two, without their
  % gateways.
  graphSources = sourcesIn(graphDir);
  distortionSources = sourcesIn(distortionDir);
  engineSources = [sourcesIn(engineDir), ...
                   graphSources(~strcmp(graphSources, fullfile(graphDir, 'tamsellConn.cpp'))), ...
                   distortionSources(~strcmp(distortionSources, fullfile(distortionDir, 'brevane.cpp')))];
  engineOptions = {['-I' engineDir], ['-I' graphDir], ['-I' distortionDir]};
  % name, sources, extra options
  modules = {'tamsellConn', graphSources, {['-I' graphDir]}; ...
             'brevane5', distortionSources, {['-I' distortionDir]}; ...
             'brevane', distortionSources, {['-I' distortionDir], '-DMEXDIST_HOST32=1'}; ...
             'mexdist_engine', engineSources, engineOptions; ...
             'mexdist_engine', engineSources, [engineOptions, {'-DMEXDIST_HOST32=1'}]};

  allModules = unique(modules(:, 1)');

  inOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if inOctave
    % mkoctfile takes its compiler flags from the environment; it adds
    % Octave's own -pthread -fopenmp, which start nothing in these sources.
    options = {'-DMEXDIST_OCTAVE', ['-I' hostDir]};
    saved = getenv('CXXFLAGS');
    setenv('CXXFLAGS', '-O2 -ffp-contract=off -fno-fast-math');
    restore = onCleanup(@() setenv('CXXFLAGS', saved));
    extension = 'mex';
    modules = modules(1:4, :);
  else
    extension = mexext;
    if strcmp(extension, 'mexw32')
      modules = modules([3 5], :);
    else
      modules = modules([1 2 4], :);
    end
    options = {['-I' hostDir]};
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    if ~isempty(strfind(lower(compiler.ShortName), 'msvc'))
      options{end + 1} = 'COMPFLAGS=$COMPFLAGS /fp:precise';
    else
      options{end + 1} = 'CXXFLAGS=$CXXFLAGS -ffp-contract=off -fno-fast-math';
    end
  end

  for i = 1:size(modules, 1)
    name = modules{i, 1};
    target = fullfile(outdir, [name '.' extension]);
    if inOctave
      mex(options{:}, modules{i, 3}{:}, modules{i, 2}{:}, '-o', target);
    else
      mex(options{:}, modules{i, 3}{:}, modules{i, 2}{:}, '-outdir', outdir, '-output', name);
    end
    copyHelpFile(fullfile(here, [name '.m']), outdir, fullfile(root, 'VERSION'));
    fprintf('built %s\n', target);
  end
  % The helpers (every other .m file here but this script) are plain .m
  % files; beside the modules, one folder on the path serves everything.
  helpers = dir(fullfile(here, '*.m'));
  for i = 1:numel(helpers)
    [~, name] = fileparts(helpers(i).name);
    if ~any(strcmp(name, [{'mexdist_build'}, allModules]))
      copyfile(fullfile(here, helpers(i).name), outdir);
    end
  end
end

% A module's help file, with the version of the source tree in its text.
function copyHelpFile(file, outdir, versionFile)
  version = strtrim(fileread(versionFile));
  [~, name] = fileparts(file);
  text = strrep(fileread(file), '@VERSION@', version);
  fid = fopen(fullfile(outdir, [name '.m']), 'w');
  fwrite(fid, text);
  fclose(fid);
end

function files = sourcesIn(folder)
  listing = dir(fullfile(folder, '*.cpp'));
  files = cellfun(@(name) fullfile(folder, name), {listing.name}, 'UniformOutput', false);
end
