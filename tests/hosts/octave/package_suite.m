function status = package_suite(packageFile, readmeFile, version)
% PACKAGE_SUITE  The Octave package as a user gets it: installed with pkg
% into a temporary package prefix (its modules built by pkg install), then
% loaded; the modules come from the installed copy, their help shows the
% version, help mexdist lists every function, and the README's examples
% show what the README says. Uninstalled
% at the end, nothing of it remains on the path or in the prefix. Returns 0
% when all holds.
  failures = {};
  prefix = tempname();
  mkdir(prefix);
  confirm_recursive_rmdir(false, 'local');
  cleanup = onCleanup(@() rmdir(prefix, 's'));
  pkg('prefix', prefix, prefix);
  % Both lists in the prefix: as root, pkg writes the global one as well.
  % The global one starts as a copy of the system's, so that the packages
  % installed there (parallel, for the drivers' examples) still load.
  systemList = pkg('global_list');
  pkg('local_list', fullfile(prefix, 'octave_packages'));
  pkg('global_list', fullfile(prefix, 'global_packages'));
  if exist(systemList, 'file')
    copyfile(systemList, fullfile(prefix, 'global_packages'));
  end

  pkg('install', '-local', packageFile);
  pkg('load', 'mexdist');
  for module = {'tamsellConn', 'brevane5', 'brevane'}
    where = which(module{1});
    if ~strncmp(where, prefix, numel(prefix)) || ~strcmp(where(end - 3:end), '.mex')
      failures{end + 1} = sprintf('%s comes from %s', module{1}, where); %#ok<AGROW>
    end
    if isempty(strfind(evalc(['help ' module{1}]), ['mexdist ' version]))
      failures{end + 1} = sprintf('help %s does not show version %s', module{1}, version); %#ok<AGROW>
    end
  end
  % help mexdist: Contents.m, a line for every function of the package.
  contents = evalc('help mexdist');
  installed = fileparts(which('knnGraph'));
  names = [dir(fullfile(installed, '*.m')); dir(fullfile(fileparts(which('tamsellConn')), '*.mex'))];
  names = unique(regexprep({names.name}, '\.(m|mex)$', ''));
  for i = 1:numel(names)
    if isempty(regexp(contents, ['(?m)^ *' names{i} ' +- '], 'once'))
      failures{end + 1} = sprintf('help mexdist does not list %s', names{i}); %#ok<AGROW>
    end
  end
  if isempty(strfind(contents, ['Version ' version]))
    failures{end + 1} = sprintf('help mexdist does not show version %s', version);
  end
  if readme_examples(readmeFile, '') ~= 0
    failures{end + 1} = 'the README examples differ';
  end

  pkg('unload', 'mexdist');
  if any(cellfun(@(d) numel(d) > 8 && strcmp(d(end - 7:end), [filesep 'mexdist']), strsplit(path(), pathsep)))
    failures{end + 1} = 'the folder of Contents.m stays on the path after pkg unload';
  end
  pkg('uninstall', '-local', 'mexdist');
  if ~all(cellfun('isempty', pkg('list', 'mexdist'))) || exist('tamsellConn') ~= 0 || exist('knnGraph') ~= 0
    failures{end + 1} = 'mexdist remains after pkg uninstall';
  end
  left = dir(prefix);
  left = setdiff({left.name}, {'.', '..', 'octave_packages', 'global_packages'});
  if ~isempty(left)
    failures{end + 1} = ['left in the prefix: ' strjoin(left, ', ')];
  end

  status = report_failures('package suite', failures);
end
