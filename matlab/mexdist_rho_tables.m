function after = mexdist_rho_tables(args, threads)
%MEXDIST_RHO_TABLES  The tables of a rho-path job's lists, made once where its pieces run.
%   after = mexdist_rho_tables(args, threads) gives {T}, the tables of
%   mexdist_engine('rhotables', D2, NN, rho, threads) for the job's inputs
%   ARGS = {D2, NN, subset, rho}, which every 'rhopath' piece of the job
%   reads. They are written into a matrix made here, in place: the host
%   copies no result, and the tables keep the alignment and the huge pages
%   they were made in, so that no piece builds them again or moves them.
%   Where the host handed the engine a copy of that matrix, they are made
%   the usual way. Users call the drivers, not this function.
%
%   See also RHOPATHDISTANCES, MEXDIST_PREPARE.

  [D2, NN, ~, rho] = args{:};
  count = mexdist_engine('rhotables', D2, NN, rho, threads, []);
  if count == 0
    after = {zeros(0, 0)};
    return;
  end
  T = zeros(count, 1);
  mexdist_engine('rhotables', D2, NN, rho, threads, T);
  % The first value is the tables' mark, never 0.
  if T(1) == 0
    T = mexdist_engine('rhotables', D2, NN, rho, threads);
  end
  after = {T};
end
