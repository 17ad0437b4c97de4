function opts = mexdist_slurm_options(name, given)
%MEXDIST_SLURM_OPTIONS  The 'Slurm' settings of a driver, checked, with their defaults.
%   opts = mexdist_slurm_options(name, given): NAME is the driver's name,
%   for messages, GIVEN the struct the user passed. Everything the job
%   passes to sbatch and to the tasks comes from here. The drivers call it
%   through mexdist_slurm('options', name, given).
%
%   See also MEXDIST_SLURM.

  opts = struct('partition', '', 'time', '', 'memory', '', 'cpusPerTask', 1, 'tasks', 8, ...
                'extra', {{}}, 'command', {defaultCommand()}, 'wait', true, 'stallSeconds', 600, ...
                'retries', 2, 'poll', 2);
  if ~isstruct(given) || ~isscalar(given)
    error([name ':option'], '%s: ''Slurm'' must be a struct of sbatch settings.', name);
  end
  fields = fieldnames(given);
  known = fieldnames(opts);
  for i = 1:numel(fields)
    field = known(strcmpi(known, fields{i}));
    if isempty(field)
      error([name ':option'], ['%s: the ''Slurm'' settings are Partition, Time, Memory, CpusPerTask, ' ...
                               'Tasks, Extra, Command, Wait, StallSeconds, Retries and Poll.'], name);
    end
    field = field{1};
    value = given.(fields{i});
    bad = '';
    switch field
      case 'partition'
        bad = badText(value, '^[A-Za-z0-9_.,-]+$', 'a partition name');
      case 'time'
        bad = badText(value, '^[0-9]+([-:][0-9]+)*$', 'a time such as ''2:00:00''');
      case 'memory'
        bad = badText(value, '^[0-9]+[KMGT]?$', 'a memory size such as ''4G''');
      case {'cpusPerTask', 'tasks'}
        if ~isCount(value)
          bad = 'must be a positive integer';
        end
        value = double(value);
      case 'retries'
        if ~isCount(value + 1)
          bad = 'must be a whole number of at least 0';
        end
        value = double(value);
      case {'stallSeconds', 'poll'}
        if ~isnumeric(value) || ~isscalar(value) || ~(value > 0) || ~isfinite(value)
          bad = 'must be a positive number of seconds';
        end
        value = double(value);
      case 'wait'
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          bad = 'must be true or false';
        end
        value = logical(value);
      case 'extra'
        if ischar(value)
          value = {value};
        end
        if ~iscellstr(value) || ~all(cellfun(@(v) ~isempty(v) && v(1) == '-' && ...
                                             ~any(v == char(10)), value))
          bad = 'must be a cell of sbatch options, each starting with ''-''';
        end
      case 'command'
        if ischar(value)
          value = strsplit(strtrim(value));
        end
        if ~iscellstr(value) || isempty(value) || ...
           ~all(cellfun(@(v) ~isempty(regexp(v, '^[A-Za-z0-9_./+=:,@%-]+$', 'once')), value))
          bad = ['must be the command that starts Octave or MATLAB: words of letters, digits ' ...
                 'and _./+=:,@%-'];
        end
    end
    if ~isempty(bad)
      error([name ':option'], '%s: the Slurm setting ''%s'' %s.', name, fields{i}, bad);
    end
    opts.(field) = value;
  end
end

function bad = badText(value, pattern, what)
  bad = '';
  if ~ischar(value) || isempty(regexp(value, pattern, 'once'))
    bad = ['must be ' what];
  end
end

function yes = isCount(value)
  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end

% The tasks run the Octave (or MATLAB) of this session.
function command = defaultCommand()
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    command = {fullfile(OCTAVE_HOME(), 'bin', 'octave-cli'), '--no-init-file', '--no-history', '--quiet'};
  else
    command = {fullfile(matlabroot(), 'bin', 'matlab'), '-nodisplay', '-nosplash'};
  end
end
