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
  ids = {'rhoPathDistances:unreachable', 'rhoPathDistances:overflow'};
  before = cellfun(@(id) warning('query', id), ids);
  restore = onCleanup(@() warning(before));
  for i = 1:numel(ids)
    warning('off', ids{i});
  end
  E2 = rhoPathDistances(job.D2, job.NN, sources, job.rhoUsed, options{:});
end
