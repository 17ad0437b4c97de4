function E2 = mexdist_rho_sources(job, sources, part)
%MEXDIST_RHO_SOURCES  E2 of some sources for rhoPathLabels and rhoPathClusters.
%   E2 = mexdist_rho_sources(job, sources, part) is rhoPathDistances(D2,
%   NN, sources, rhoUsed) on the graph of JOB (MEXDIST_RHO_GRAPH) with the
%   caller's driver options, its warnings left to the caller, which gives
%   its own. With a 'Checkpoint' folder, PART names the subfolder of this
%   call's pieces, as one job of the caller may call it several times.
%   Users call the functions above instead.
%
%   See also RHOPATHLABELS, RHOPATHCLUSTERS, RHOPATHDISTANCES.

  options = job.driverOptions;
  for i = 1:2:numel(options)
    if strcmpi(options{i}, 'checkpoint') && ischar(options{i + 1}) && ~isempty(options{i + 1})
      options{i + 1} = fullfile(options{i + 1}, part);
    end
  end
  before = [warning('query', 'rhoPathDistances:unreachable'), ...
            warning('query', 'rhoPathDistances:overflow')];
  restore = onCleanup(@() warning(before));
  warning('off', 'rhoPathDistances:unreachable');
  warning('off', 'rhoPathDistances:overflow');
  E2 = rhoPathDistances(job.D2, job.NN, sources, job.rhoUsed, options{:});
end
