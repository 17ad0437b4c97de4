function mexdist_build(outdir)
%MEXDIST_BUILD  Compile the mexdist modules with the host's own mex command.
%   MEXDIST_BUILD(OUTDIR) compiles the modules from the mexdist source tree
%   (the parent folder of this file) into OUTDIR, by default the current
%   folder, and copies their help files, the input helpers KNNGRAPH and
%   DISTORTIONFEATURES, the big-job drivers DISTORTIONDISTANCES,
%   RHOPATHDISTANCES and DISTORTIONNEIGHBOURS with the files they run on, and
%   Contents.m beside them (help mexdist lists them all where OUTDIR is a
%   folder named mexdist). Add OUTDIR to the path with ADDPATH afterwards.
%
%   The modules, their sources and their options are those of the file
%   MODULES of the source tree. In GNU Octave it builds the four modules
%   tamsellConn, brevane5, brevane and the drivers' engine mexdist_engine
%   against Octave's own extension API (the 'octave' and 'liboctave-dev'
%   packages provide mex and its compiler setup). In MATLAB it builds the
%   modules of the host's platform: tamsellConn, brevane5 and mexdist_engine
%   on a 64-bit host (an Apple Silicon Mac, 'maca64', included), brevane and
%   mexdist_engine on a 32-bit one. Floating-point contraction is turned off in
%   every build (-ffp-contract=off for GCC and for Xcode's clang, /fp:precise
%   for MSVC), since the order of the operations is part of every result.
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

  % The modules, their sources and options: the manifest MODULES.
  modules = readModules(fullfile(root, 'MODULES'));
  checkGateways(root, modules);
  allModules = {modules.name};
  gateways = allGateways(modules);

  inOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if inOctave
    % mkoctfile takes its compiler flags from the environment; it adds
    % Octave's own -pthread -fopenmp, which start nothing in these sources.
    platform = 'octave';
    options = {'-DMEXDIST_OCTAVE', ['-I' hostDir]};
    saved = getenv('CXXFLAGS');
    restore = onCleanup(@() setenv('CXXFLAGS', saved));
    extension = 'mex';
  else
    platform = computer('arch');
    extension = mexext;
    options = {['-I' hostDir]};
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    msvc = ~isempty(strfind(lower(compiler.ShortName), 'msvc'));
  end
  modules = modules(cellfun(@(p) any(strcmp(platform, p)), {modules.platforms}));

  for i = 1:numel(modules)
    name = modules(i).name;
    target = fullfile(outdir, [name '.' extension]);
    [sources, moduleOptions] = moduleBuild(root, modules(i), gateways);
    fpflags = strjoin(modules(i).fpflags, ' ');
    if inOctave
      setenv('CXXFLAGS', ['-O2 ' fpflags]);
      mex(options{:}, moduleOptions{:}, sources{:}, '-o', target);
    else
      if msvc
        fpOption = 'COMPFLAGS=$COMPFLAGS /fp:precise';
      else
        fpOption = ['CXXFLAGS=$CXXFLAGS ' fpflags];
      end
      mex(options{:}, fpOption, moduleOptions{:}, sources{:}, '-outdir', outdir, '-output', name);
    end
    copyHelpFile(fullfile(here, [name '.m']), outdir, fullfile(root, 'VERSION'));
    fprintf('built %s\n', target);
  end
  % The helpers (every other .m file here but this script and the list of
  % functions) are plain .m files; beside the modules, one folder on the
  % path serves everything.
  helpers = dir(fullfile(here, '*.m'));
  for i = 1:numel(helpers)
    [~, name] = fileparts(helpers(i).name);
    if ~any(strcmp(name, [{'mexdist_build', 'Contents'}, allModules]))
      copyfile(fullfile(here, helpers(i).name), outdir);
    end
  end
  copyHelpFile(fullfile(here, 'Contents.m'), outdir, fullfile(root, 'VERSION'));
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

% The manifest: one field a line, MODULE KEY VALUE...; '#' starts a comment.
function modules = readModules(file)
  keys = {'gateway', 'sources', 'defines', 'platforms', 'fpflags', 'threads'};
  modules = struct('name', {}, 'gateway', {}, 'sources', {}, 'defines', {}, ...
                   'platforms', {}, 'fpflags', {}, 'threads', {});
  lines = strsplit(fileread(file), char(10));
  for i = 1:numel(lines)
    line = strtrim(lines{i});
    if isempty(line) || line(1) == '#'
      continue;
    end
    fields = regexp(line, '\s+', 'split');
    if numel(fields) < 2 || ~any(strcmp(fields{2}, keys))
      error('mexdist_build: %s: ''%s'' names no field of a module', file, line);
    end
    m = find(strcmp(fields{1}, {modules.name}));
    if isempty(m)
      m = numel(modules) + 1;
      modules(m).name = fields{1};
      for k = 1:numel(keys)
        modules(m).(keys{k}) = {};
      end
    end
    modules(m).(fields{2}) = [modules(m).(fields{2}), fields(3:end)];
  end
end

function gateways = allGateways(modules)
  gateways = [modules.gateway];
end

% Every folder a module draws on, as the manifest writes them ('graph/').
function folders = moduleFolders(modules)
  folders = {};
  for i = 1:numel(modules)
    [folder, ~] = fileparts(modules(i).gateway{1});
    folders = [folders, {[folder '/']}, modules(i).sources];
  end
  folders = unique(folders);
end

% The .cpp files of a folder, as the manifest writes them ('graph/path_search.cpp').
function files = cppFiles(root, folder)
  listing = dir(fullfile(root, folder, '*.cpp'));
  files = cellfun(@(name) [folder name], {listing.name}, 'UniformOutput', false);
end

% A second gateway in a module's folder would be linked into that module.
function checkGateways(root, modules)
  folders = moduleFolders(modules);
  for i = 1:numel(folders)
    files = cppFiles(root, folders{i});
    for j = 1:numel(files)
      text = fileread(fullfile(root, files{j}));
      if ~isempty(regexp(text, 'void\s+mexFunction\s*\(', 'once')) ...
          && ~any(strcmp(files{j}, allGateways(modules)))
        error(['mexdist_build: %s defines mexFunction but is no module''s gateway in ' ...
               '%s: name it there (CONTRIBUTING.md) or move it out of %s'], ...
              files{j}, fullfile(root, 'MODULES'), folders{i});
      end
    end
  end
end

% A module's files (its gateway, then the core files of its folders) and
% its include folders and defines as mex options.
function [sources, options] = moduleBuild(root, module, gateways)
  relative = module.gateway;
  for i = 1:numel(module.sources)
    files = cppFiles(root, module.sources{i});
    relative = [relative, files(~ismember(files, gateways))];
  end
  sources = cellfun(@(f) fullfile(root, f), relative, 'UniformOutput', false);
  folders = moduleFolders(module);
  options = [cellfun(@(f) ['-I' fullfile(root, f)], folders, 'UniformOutput', false), ...
             cellfun(@(d) ['-D' d], module.defines, 'UniformOutput', false)];
end
